"""Writes conversation.jsonl: thirteen sessions between Maya and her assistant.

The sessions are written out below as plain dialogue; this script only numbers
the turns and stamps them with times (a fixed seed spaces them out), so running
it again yields the same file byte for byte:

    python3 examples/data/make_conversation.py

Each line of the output is one turn:
    {"session": "s01", "turn": 0, "role": "user", "timestamp": 1709541600, "content": "..."}
"""
import datetime
import json
import pathlib
import random

# (session start in UTC, dialogue). "U:" is Maya, "A:" the assistant.
SESSIONS = [
    ("2024-03-04 08:40", """
U: Morning! I need help getting organised, it has been a chaotic month.
A: Good morning. Happy to help. What has been making it chaotic?
U: I moved to Lisbon three weeks ago and I still live out of boxes.
A: Moving cities is a lot. Is the flat at least set up enough to work from?
U: Sort of. My flat is in Alfama, lovely view, terrible stairs.
A: The stairs will count as training. Do you work from home most days?
U: Mostly, yes. I'm a data engineer at a logistics company called Tidewave.
A: Noted. Do you want a weekly plan that mixes unpacking with work blocks?
U: Yes please. And keep your answers short, I really prefer short answers.
A: Understood: short answers from now on.
U: Also my dog Biscuit needs two walks a day, so plan around those.
A: Two dog walks a day, morning and evening. What time do you start work?
U: Around nine. I don't like early meetings, so nothing before ten if possible.
A: Then: walk at 8, deep work 9 to 12, meetings after 10 only.
U: For dinners, remember I'm vegetarian.
A: Vegetarian dinners it is. Want a shopping list for the week?
U: Yes, simple stuff. And no peanuts, I'm allergic to peanuts.
A: Peanut-free, vegetarian, simple. I will draft the list.
U: Perfect. Lentils, rice, vegetables, eggs, oat milk for the coffee.
A: Added. Anything for Biscuit?
U: Dog food and more poo bags, he goes through them.
A: Added to the list.
U: Thanks, that already feels calmer.
A: Glad to hear it. Good luck with the boxes.
"""),
    ("2024-03-11 19:05", """
U: I did something brave today: I signed up for a race.
A: Nice! Which one?
U: I'm training for the Lisbon half marathon. It is in October.
A: That gives you about seven months. How much are you running now?
U: About fifteen kilometres a week, three short runs.
A: A good base. A plan could add one long run each week and build slowly.
U: My left knee complains on downhill runs though.
A: Then keep the long runs flat for now and see a physio if it persists.
U: Alfama is nothing but hills, that is the problem.
A: The riverside path along the Tejo is flat. Could you run there?
U: Good idea, Biscuit can come on the short ones.
A: Dogs make good pacers on easy days.
U: What should I eat before a long run?
A: Toast with banana or porridge about two hours before works for most people.
U: Porridge with oat milk then. I love porridge with cinnamon.
A: Classic choice. Keep it peanut-free, so no peanut butter topping.
U: Right, I'm allergic to peanuts, thanks for remembering.
A: Of course. Shall I write the first four weeks of the plan?
U: Yes, short version please.
A: Weeks 1-4: three easy runs of 5 km, long run 8, 9, 10, then 8 km.
U: Looks doable.
A: Start gently. Consistency matters more than pace.
U: Got it. Good night!
A: Good night, and enjoy the first run.
"""),
    ("2024-03-19 12:30", """
U: My sister Ana is visiting this weekend and I want to cook for her.
A: Lovely. Any dietary needs besides your own?
U: Ana eats everything, but I'm vegetarian so it will be a vegetarian menu.
A: How about a mushroom risotto with a green salad?
U: I love mushroom risotto. Ana does too.
A: Then that is dinner. Dessert?
U: Something with chocolate but no nuts at all. I'm allergic to peanuts.
A: A dark chocolate mousse has no nuts. Check the chocolate label for traces.
U: Good point, labels always say may contain nuts.
A: Brands made in nut-free factories exist. Look for that claim.
U: Breakfast on Sunday: pastel de nata from the bakery downstairs and coffee.
A: Sounds perfect. How do you take your coffee?
U: I love a flat white with oat milk.
A: Noted: flat white with oat milk.
U: Ana will probably want a walk with Biscuit along the river.
A: A Sunday walk after breakfast then.
U: She lives in Porto, so she misses the river here less than she claims.
A: Porto has its own river, so she is spoiled.
U: True. Can you list the ingredients for the risotto?
A: Arborio rice, mushrooms, onion, garlic, vegetable stock, parmesan, butter, white wine.
U: Parmesan is not vegetarian, is it?
A: Traditional parmesan uses animal rennet. Choose a vegetarian hard cheese.
U: Good catch. Thanks!
A: Enjoy the weekend with Ana.
"""),
    ("2024-03-27 09:15", """
U: Work question. We are migrating our data pipeline to a new scheduler.
A: Which scheduler, and what is worrying you?
U: Tidewave picked a managed one. My manager Tomás wants it done by May.
A: That is tight but possible. What is the size of the pipeline?
U: About forty jobs, some nightly, some hourly.
A: Migrate the hourly jobs first: faster feedback if something breaks.
U: Makes sense. The nightly ones feed the route planner.
A: Then those need a parallel run before switching over.
U: Tomás also booked a standup at eight thirty every day.
A: That clashes with your morning walk. Can you ask to move it?
U: I hate early meetings. I will ask him to move it to ten.
A: Suggest ten with the reason: deep work in the morning is when the migration gets done.
U: Good framing. Can you draft a short message to him?
A: "Hi Tomás, could we move the standup to 10:00? Mornings are my focus block for the migration."
U: Short and polite, I like that.
A: Send it before Friday so the new time starts next week.
U: Another thing: I'm a data engineer, not a dashboard person, but they keep asking me for dashboards.
A: Offer a template and a handover instead of building each one yourself.
U: Good idea. I'll propose a self-service template.
A: That also protects your migration time.
U: OK, I feel more in control. Thanks.
A: You are welcome. Good luck with Tomás.
"""),
    ("2024-04-05 20:00", """
U: Big news: I'm going to Kyoto in November!
A: Wonderful. Is it a holiday or work?
U: Holiday, two weeks, after the half marathon.
A: A well-earned trip. Have you booked flights yet?
U: Not yet. I want to fly from Lisbon with one stop.
A: Via Frankfurt or Istanbul are common options. I can compare times.
U: Later. First: where to stay? I love quiet places near temples.
A: The Higashiyama area is quiet and walkable, with many temples.
U: Could I stay in a ryokan for a few nights?
A: Yes, several ryokans there serve vegetarian kaiseki if you ask in advance.
U: Important, because I'm vegetarian and I'm allergic to peanuts.
A: Carry an allergy card in Japanese. I can write one for you.
U: Yes please, one for peanuts and one saying no meat or fish.
A: I will draft both cards with the Japanese text.
U: Who looks after Biscuit while I am away?
A: Could your sister help, or a pet sitter?
U: Ana offered, but she lives in Porto, so he would travel there.
A: A four-hour train with a dog is fine if he is used to trains.
U: He has never been on a train. Something to practise.
A: Short practice trips over the summer would help.
U: Good plan. That is enough planning for one night.
A: Agreed. Enjoy the excitement.
"""),
    ("2024-04-14 17:45", """
U: Now that I live in Lisbon I finally joined an orchestra, an amateur one in Graça.
A: Great! What do you play?
U: I play the cello, since I was eleven.
A: Lovely. How often do they rehearse?
U: Tuesday evenings. Our concert is on 22 June.
A: Ten weeks to prepare. What is on the programme?
U: Dvořák's eighth symphony. The cello part is hard in the last movement.
A: Slow practice with a metronome helps with the fast passages.
U: I also want to play the first Bach suite again, just for me.
A: A good warm-up piece too. How much time can you practise?
U: Thirty minutes on weekdays, but running eats my evenings.
A: Practise in the morning before work, and run after work?
U: Mornings are for the walk with Biscuit and deep work.
A: Then practise during your lunch break, twenty minutes is enough.
U: That could work. My neighbours might not love it.
A: A practice mute keeps the volume down.
U: I have one somewhere in the boxes.
A: A good reason to finish unpacking.
U: Ha. Can you remind me what my running plan says for this week?
A: Three easy runs of 5 km and a long run of 10 km.
U: OK, running on Monday, Wednesday and Saturday then.
A: And rehearsal on Tuesday. Good balance.
U: Thanks, see you.
A: Enjoy the first rehearsal.
"""),
    ("2024-04-22 10:20", """
U: My dog Biscuit has been limping since yesterday.
A: Sorry to hear that. Which leg, and did anything happen?
U: Front left. He chased a cat on the stairs.
A: Check the paw for cuts or thorns. If he still limps tomorrow, see a vet.
U: There is a small cut on the pad.
A: Clean it with saline and keep him from licking it.
U: I booked the vet for this afternoon anyway.
A: Good. Keep walks short until then.
U: He is a beagle, short walks make him grumpy.
A: A puzzle feeder can tire him out at home.
U: The vet says it is minor, just keep it clean for a week.
A: Good news. No running with him for a week then.
U: Right, my long run on Saturday will be without him.
A: Fine. How is the knee?
U: My left knee is better on the flat riverside path.
A: Keep the long runs there.
U: Also, I need a dog sitter for the rehearsal evenings.
A: A neighbour or a dog-walking app could cover Tuesdays.
U: The lady downstairs loves Biscuit, I will ask her.
A: Perfect, and cheaper.
U: Thanks, that was helpful.
A: Give Biscuit a treat from me.
"""),
    ("2024-05-02 18:30", """
U: My niece Inês turns seven next week.
A: How fun! Ana's daughter?
U: Yes, Ana is my sister and Inês is her only child.
A: Any ideas for a present?
U: She loves drawing and dinosaurs.
A: A dinosaur drawing book with good pencils would suit both.
U: Nice. Inês's birthday is on 9 May, so I need to post it this week.
A: Post by Monday to be safe.
U: I'm going to Porto for the party on the weekend after.
A: Will Biscuit come along?
U: Yes, it is his first train trip, good practice for November.
A: Bring water, a blanket and treats.
U: Ana asked me to bake a cake for the party.
A: A chocolate cake? Keep it nut-free.
U: Obviously, I'm allergic to peanuts and so is Inês.
A: Then nut-free cocoa, flour and butter, and clean tins.
U: I love baking chocolate cakes, it relaxes me.
A: A simple sponge with chocolate ganache travels well.
U: Good, it must survive the train.
A: Keep it in a tin, and ice it at Ana's.
U: Smart. What do I write in the card?
A: "Happy 7th birthday, Inês! Keep drawing dinosaurs. Love, auntie Maya."
U: Perfect, thanks.
A: Have a lovely time in Porto.
"""),
    ("2024-05-13 07:50", """
U: Long run report: 16 kilometres yesterday!
A: Congratulations, the longest so far. How did it feel?
U: Good until kilometre 13, then my left knee hurt.
A: Was it on the flat path?
U: Yes, all riverside. I'm worried now.
A: It may be the longer distance. A physio could check your running form.
U: I booked a physio for Thursday.
A: Good. Until then, easy runs only and no downhills.
U: Should I change my shoes? They have 700 kilometres on them.
A: Yes, most running shoes wear out around 600 to 800 kilometres.
U: I like shoes with a lot of cushioning.
A: Try a few cushioned models at a running shop.
U: I'm still training for the Lisbon half marathon, so I need this fixed.
A: You have five months. A short break now will not hurt your race.
U: What about food after long runs?
A: Protein within an hour: eggs, yoghurt, or a lentil salad.
U: Yoghurt with oat granola, no nuts, I'm allergic to peanuts.
A: Right, a nut-free granola then.
U: And I love a flat white with oat milk, the most important part.
A: Of course, the recovery coffee.
U: I'll report back after the physio.
A: Please do. Rest the knee until then.
"""),
    ("2024-05-24 16:10", """
U: Deadline panic: the pipeline migration is due next week.
A: What is left to do?
U: The nightly jobs that feed the route planner.
A: Is the parallel run in place?
U: Since Monday, and the outputs match except for one job.
A: Find that job's difference first. Timezones are a common cause.
U: It was timezones! The old scheduler ran in Lisbon time.
A: Good find. Pin the new jobs to UTC and convert at the edges.
U: My manager Tomás wants a switch-over plan by Friday.
A: A one-page plan: order of jobs, checks, rollback steps.
U: Keep it short, I prefer short documents.
A: One page, bullet points.
U: He still schedules meetings at nine sometimes.
A: You could block your calendar until ten.
U: I really dislike early meetings. Blocking it now.
A: Done is better than debated.
U: Also, I'm a data engineer and now they want me to present at the all-hands.
A: Five slides: problem, approach, result, lessons, next steps.
U: I hate presenting, but fine.
A: Practise twice out loud, it helps more than more slides.
U: OK. Thanks for keeping me sane.
A: Anytime. You are almost there.
U: Back to work then.
A: Good luck with the switch-over.
"""),
    ("2024-06-06 21:00", """
U: Flights to Kyoto are booked! Lisbon to Osaka via Istanbul, 1 November.
A: Great. Then the train from Osaka to Kyoto takes about thirty minutes.
U: I'm going to Kyoto in November for two weeks, can you sketch an itinerary?
A: Week one in Kyoto: temples in Higashiyama, Arashiyama, Fushimi Inari at dawn.
U: I love early morning walks, so dawn is perfect.
A: Week two could include Nara and a night in a ryokan.
U: The ryokan must be vegetarian friendly, remember I'm vegetarian.
A: Yes, I will pick ryokans that serve vegetarian kaiseki.
U: And the allergy cards?
A: Drafted: one for peanuts, one for no meat or fish, in Japanese.
U: Perfect. Ana will take Biscuit to Porto while I'm away.
A: His first train trip went well, so that should be fine.
U: He slept the whole way to Porto.
A: A natural traveller then.
U: How do I get around Kyoto?
A: Buses and walking. A prepaid IC card works everywhere.
U: I prefer walking, it is the best way to see a city.
A: Kyoto is made for walking.
U: What should I pack for November?
A: Layers: it is cool in the mornings, mild at noon.
U: And running shoes, I want to run along the Kamo river.
A: The Kamo river path is flat and popular with runners.
U: Great, I'm excited.
A: It will be a wonderful trip.
"""),
    ("2024-06-18 19:30", """
U: The concert went really well on Saturday!
A: Congratulations! How did the Dvořák go?
U: The last movement was fast but we held it together.
A: Well done. All those lunch-break practice sessions paid off.
U: I play the cello better when I practise little and often.
A: That is how most musicians improve.
U: The physio says my knee is fine, it was the old shoes.
A: Great news. How are the new shoes?
U: Very cushioned, I love them.
A: And the training plan?
U: I'm training for the Lisbon half marathon again, back to full plan.
A: Four months to go. Build the long run back gradually.
U: The migration at work is done too. Tomás was happy.
A: Congratulations on a demanding spring.
U: Thanks. Quick one: what do you remember about me?
A: You live in Alfama, work as a data engineer, are vegetarian and allergic to peanuts.
U: And?
A: You run, play the cello, have a beagle called Biscuit, and go to Kyoto in November.
U: Impressive. Anything I asked you to do differently?
A: Keep answers short, and no meetings before ten.
U: Exactly right. Good night!
A: Good night, Maya.
"""),
    # Months later some of what the assistant knows has changed: a move and a new job.
    ("2024-09-09 18:15", """
U: Hi! Lots of news since June.
A: Hello Maya! Tell me everything.
U: I moved to Porto at the end of August, to be near my sister.
A: A big change. How is Porto treating you?
U: I love it. My flat is in Ribeira, right by the river, and no stairs this time.
A: No more Alfama hills, then. How is Biscuit taking it?
U: Biscuit loves the riverside walks.
A: And work? Are you still with Tidewave?
U: No, I left Tidewave. I work at Harbourline now, a small shipping startup.
A: Congratulations. Still data engineering?
U: Yes, same kind of work, smaller team, and no all-hands presentations.
A: That sounds like a good fit.
U: I'm still training for the Lisbon half marathon, I will take the train down for it.
A: Good plan. Keep the long runs flat along the Douro.
U: Will do. Talk soon!
A: Talk soon, Maya.
"""),
]

SEED = 20240304


def turns():
    rng = random.Random(SEED)
    for index, (start, dialogue) in enumerate(SESSIONS, start=1):
        when = datetime.datetime.strptime(start, "%Y-%m-%d %H:%M").replace(tzinfo=datetime.timezone.utc)
        clock = int(when.timestamp())
        lines = [line for line in dialogue.strip().splitlines() if line.strip()]
        for number, line in enumerate(lines):
            speaker, _, content = line.partition(": ")
            role = {"U": "user", "A": "assistant"}[speaker]
            yield {"session": f"s{index:02d}", "turn": number, "role": role, "timestamp": clock,
                   "content": content}
            # The assistant answers within seconds; the user takes longer.
            clock += rng.randint(8, 25) if role == "user" else rng.randint(30, 150)


def main() -> None:
    out = pathlib.Path(__file__).with_name("conversation.jsonl")
    with out.open("w", encoding="utf-8") as f:
        for turn in turns():
            f.write(json.dumps(turn, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
